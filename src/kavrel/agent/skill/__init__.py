from kavrel.agent.skill.skill import Skill
